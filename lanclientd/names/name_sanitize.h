#pragma once

// Makes a host name safe to show and store: every byte below 32 or above 126
// becomes '^'. 0 for an absent or empty text (nothing to use), 1 otherwise.
int name_sanitize(char *text);

#pragma once

// Puts the socket in non-blocking mode and waits until it is readable or the
// time-out passes. 0 for both (the caller's non-blocking receive tells them
// apart), non-zero when waiting failed.
int wait_readable(int fd, int timeout_ms);

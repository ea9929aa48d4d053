// The system's configuration save: run after edits made through the bus, and
// once a day at 02:55 from the root crontab. Both are shell commands of the
// platform; the daemon only runs them and waits for the shell.
#pragma once

inline constexpr const char *ROOT_CRONTAB = "/etc/crontabs/root";

// Appends the daily save line to the root crontab and restarts cron, unless a
// line of the crontab already mentions saveconfig.
void ensure_saveconfig_cron();
void run_saveconfig();

// The system's configuration save: run after edits made through the bus, and
// once a day at 02:55 from the root crontab. Both are shell commands of the
// platform; the daemon only runs them and waits for the shell.
#pragma once

inline constexpr const char *ROOT_CRONTAB = "/etc/crontabs/root";

// Whether a line of the crontab mentions saveconfig anywhere; a path where
// something other than a regular file stands counts as yes (no line can be
// added to it), a missing file as no.
bool crontab_mentions_saveconfig(const char *path = ROOT_CRONTAB);
// Appends the daily save line to the root crontab and restarts cron, unless a
// line of the crontab already mentions saveconfig.
void ensure_saveconfig_cron();
// Runs the configuration save through the shell; a test may put a runner of its
// own in its place before any edit.
void run_saveconfig();
void saveconfig_runner_set(void (*run)());

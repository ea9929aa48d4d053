// Access to the history file. Every reader and writer loads the file into a uci
// context of its own (a UciPackage); writers change that copy and commit once,
// so the file on disk is always either the old or the new content (a temporary
// file beside it, renamed over it). The daemon reads the bytes itself: without
// blocking (another program may leave a FIFO or a device there), only from a
// regular file and only up to HISTORY_FILE_MAX, then lets uci parse them. uci's
// save directory stays out of the way: no list of pending changes exists that a
// killed daemon could leave half written.
#pragma once

#include "core/uci_package.h"

#include <uci.h>

#include <cstddef>

inline constexpr const char *HISTORY_PACKAGE = "history_list";
inline constexpr const char *HISTORY_SECTION_TYPE = "list";
inline constexpr size_t SECTION_NAME_SIZE = 64;
inline constexpr size_t UCI_ASSIGNMENT_SIZE = 256;
// 200 full sections take well under 100 KB; a larger file is not the daemon's.
inline constexpr size_t HISTORY_FILE_MAX = 1024 * 1024;
// Temporary files of the history's commits: "." HISTORY_PACKAGE "." and a suffix.
inline constexpr const char *HISTORY_TEMP_PREFIX = ".history_list.";

// Directory of the history file, an absolute path; the daemon keeps "/etc/config",
// tests and the benchmark point it elsewhere before any history call.
void history_config_dir_set(const char *dir);
const char *history_config_dir();

// Loads the history file into `file`. A missing file, one that is not a regular
// file, one larger than HISTORY_FILE_MAX or one that does not parse fails with
// one line on standard error.
bool history_file_load(UciPackage &file);
// Writes the loaded copy back: a temporary file beside the history file (beside
// its target when it is a symbolic link), flushed to the disk and renamed over
// it. Fails, leaving the file as it was, when the history file is missing or
// not a regular file.
bool history_file_commit(UciPackage &file);
// Start-up: removes the temporary files that killed commits left in the
// configuration directory, and creates an empty history file when there is
// none (a user may have deleted it); a path taken by anything else is left alone.
void history_temp_files_remove();
void history_file_create_if_missing();

// Sets one option through an assignment text "history_list.<section>.<option>=<value>"
// in the loaded copy: 1 done, 0 failed (logged).
int uci_set_by_string(uci_context *ctx, const char *package, const char *assignment);
// Finds the first section whose "mac" option equals the 12-digit text (either
// letter case) and copies its name out: 1 found, 0 not found.
int uci_dev_mac_in_cfg_file(uci_context *ctx, uci_package *package, const char *mac_text,
			    char name_out[SECTION_NAME_SIZE]);
// Sets the option of a section to a text or a number: 1 done, 0 failed (logged).
int history_option_set(UciPackage &file, const char *section, const char *option, const char *value);
int history_option_set_number(UciPackage &file, const char *section, const char *option, long long value);
// Adds a section of type "list" and copies its name out: 1 done, 0 failed.
int history_section_add(UciPackage &file, char name_out[SECTION_NAME_SIZE]);
// Deletes a section by name from the loaded copy: 1 done, 0 failed (logged under operation).
int history_section_delete(UciPackage &file, const char *section, const char *operation);

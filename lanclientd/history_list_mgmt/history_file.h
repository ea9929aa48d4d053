// Access to the history file. Every reader and writer loads the file into a uci
// context of its own (a UciPackage); writers change that copy and commit once,
// so the file on disk is always either the old or the new content (libuci writes
// a temporary file and renames it). Loading by path keeps uci's save directory
// out of the way: no list of pending changes exists that a killed daemon could
// leave half written.
#pragma once

#include "core/uci_package.h"

#include <uci.h>

#include <cstddef>

inline constexpr const char *HISTORY_PACKAGE = "history_list";
inline constexpr const char *HISTORY_SECTION_TYPE = "list";
inline constexpr size_t SECTION_NAME_SIZE = 64;
inline constexpr size_t UCI_ASSIGNMENT_SIZE = 256;

// Directory of the history file, an absolute path; the daemon keeps "/etc/config",
// tests and the benchmark point it elsewhere before any history call.
void history_config_dir_set(const char *dir);
const char *history_config_dir();

// Loads the history file by its path into `file` (a missing file fails too: the
// daemon never creates it); a failure is printed by libuci.
bool history_file_load(UciPackage &file);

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

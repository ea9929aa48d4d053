// Error lines of the bus handlers and the history code: one write to standard
// output each, "<local date and time> | <source>:<line> | error | <operation> | <message>".
#pragma once

void error_log_write(const char *source, int line, const char *operation, const char *message);
// The same, folded when it repeats (core/log_fold.h): for the errors of the
// periodic work, which can meet the same failure at every pass.
void error_log_write_folded(const char *source, int line, const char *operation, const char *message);

// The history code runs in the status pass, every period.
#define HISTORY_ERROR(operation, message) error_log_write_folded("history_list_mgmt", __LINE__, operation, message)
// A handler's error answers one caller's request: each gets its line.
#define UBUS_ERROR(operation, message) error_log_write("ubus_server", __LINE__, operation, message)

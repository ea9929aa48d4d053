// Error lines of the bus handlers and the history code: one write to standard
// output each, "<local date and time> | <source>:<line> | error | <operation> | <message>".
#pragma once

void error_log_write(const char *source, int line, const char *operation, const char *message);

#define HISTORY_ERROR(operation, message) error_log_write("history_list_mgmt", __LINE__, operation, message)
#define UBUS_ERROR(operation, message) error_log_write("ubus_server", __LINE__, operation, message)

// What the cloud sends on a working connection: answers to queued requests
// (filed by id) and requests of its own (answered through the script
// dispatcher; notifyEvent requests also steer the connection).
#pragma once

struct CloudCycle;

int cloud_server_handle_dispatch(CloudCycle *cycle, const char *text);
int cloud_server_handle_response(CloudCycle *cycle, const char *text);
int cloud_server_handle_request(CloudCycle *cycle, const char *text);
int cloud_server_handle_notify(CloudCycle *cycle, const char *text);

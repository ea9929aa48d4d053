// The not-yet-tried IPv4 addresses of the host being connected: filled by one
// resolution, emptied one random pick at a time.
#pragma once

#include <cstdint>

struct addrinfo;

inline constexpr int CLOUD_IP_TEXT_SIZE = 20;

struct IpListNode {
    char ip[CLOUD_IP_TEXT_SIZE];
    IpListNode *next;
};

struct IpList {
    int32_t num;
    IpListNode *head;
};

IpList *cloud_ip_list_init();
// Resolves host (IPv4, stream) and replaces the list with its addresses, the
// last resolved first. 0, -1 bad arguments, -4 the name gave no address.
int cloud_ip_list_parse(IpList *list, const char *host, int port);
// The same for addresses already resolved: the IPv4 ones of res are added.
int cloud_ip_list_take(IpList *list, const struct addrinfo *res);
// A pool copy of a randomly chosen address, taken off the list; nothing when
// the list is empty.
char *cloud_ip_list_get_next(IpList *list);
void cloud_ip_list_node_free(IpList *list);
void cloud_ip_list_destroy(IpList *list);

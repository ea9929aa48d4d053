#include "cloud_ip_list.h"

#include "util/cloud_log.h"
#include "util/cloud_random.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// Leaves an empty list that can be filled again; the IpList itself stays allocated.
void free_nodes(IpList *list)
{
    IpListNode *node = list->head;
    while (node) {
        IpListNode *next = node->next;
        mmmFree(node);
        node = next;
    }
    list->head = nullptr;
    list->num = 0;
}

} // namespace

IpList *cloud_ip_list_init()
{
    auto *list = static_cast<IpList *>(mmmAlloc(sizeof(IpList)));
    if (!list) {
        LOG_ERROR("ip list malloc error");
        return nullptr;
    }
    list->num = 0;
    list->head = nullptr;
    return list;
}

int cloud_ip_list_parse(IpList *list, const char *host, int port)
{
    if (!list || !host || port < 0 || port > 65535) {
        LOG_DEBUG("parameter error");
        return -1;
    }
    LOG_DEBUG("begin to parse the domain, host:%s, port:%d", host, port);
    free_nodes(list);
    char serv[8];
    snprintf(serv, sizeof(serv), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int r = getaddrinfo(host, serv, &hints, &res);
    if (r != 0) {
        LOG_ERROR("get addr info error, host:%s, serv:%s, %s", host, serv, gai_strerror(r));
        return -4;
    }
    r = cloud_ip_list_take(list, res);
    freeaddrinfo(res);
    return r;
}

int cloud_ip_list_take(IpList *list, const struct addrinfo *res)
{
    if (!res) {
        LOG_ERROR("get zero addr info");
        return -4;
    }
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        // Only IPv4 stream addresses were asked for; anything else (or an
        // address shorter than one) cannot be connected to.
        if (ai->ai_family != AF_INET || !ai->ai_addr || ai->ai_addrlen < sizeof(struct sockaddr_in))
            continue;
        auto *node = static_cast<IpListNode *>(mmmAlloc(sizeof(IpListNode)));
        if (!node) {
            LOG_ERROR("ip list node malloc error");
            free_nodes(list);
            return -4;
        }
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, node->ip, sizeof(node->ip))) {
            // An address that cannot be written out cannot be connected to.
            LOG_ERROR("inet_ntop error:%s", strerror(errno));
            mmmFree(node);
            continue;
        }
        node->next = list->head;
        list->head = node;
        list->num++;
    }
    if (list->num == 0) {
        LOG_ERROR("get zero addr info");
        return -4;
    }
    return 0;
}

char *cloud_ip_list_get_next(IpList *list)
{
    if (!list) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    if (list->num <= 0 || !list->head)
        return nullptr;
    // With 3 addresses a random value of 7 gives k = 1, the second node.
    int32_t k = cloud_random() % list->num;
    // Walking the links instead of the nodes lets the head be unlinked like any other node.
    IpListNode **link = &list->head;
    for (int32_t i = 0; i < k && (*link)->next; ++i)
        link = &(*link)->next;
    IpListNode *node = *link;
    *link = node->next;
    list->num--;
    // The node is already off the list, so if the copy fails the address is lost and the caller
    // gets null.
    char *ip = cloud_strdup(node->ip);
    mmmFree(node);
    return ip;
}

void cloud_ip_list_node_free(IpList *list)
{
    if (!list) {
        LOG_WARN("parameter error");
        return;
    }
    free_nodes(list);
}

// Frees the list itself as well, so the caller's pointer is dead afterwards.
void cloud_ip_list_destroy(IpList *list)
{
    LOG_DEBUG("begin cloud ip list destroy");
    if (!list) {
        LOG_WARN("already destroyed");
        return;
    }
    free_nodes(list);
    mmmFree(list);
    LOG_DEBUG("end cloud ip list destroy");
}

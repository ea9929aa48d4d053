#include "observe/net_system.h"

#include <net/if.h>
#include <sys/ioctl.h>

namespace {

int kernel_request(int sock, unsigned long request, void *arg)
{
	return ioctl(sock, request, arg);
}

}  // namespace

const NetSystem net_system_live = {"/sys/class/net", kernel_request, if_indextoname};

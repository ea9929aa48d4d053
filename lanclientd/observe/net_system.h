// What the readers of bridges and interfaces ask the system: the sysfs directory
// of the network interfaces, the interface and legacy bridge requests (ioctls)
// and the names of interface indexes. The daemon asks the kernel through
// net_system_live; tests hand in a directory tree and requests of their own.
#pragma once

struct NetSystem {
	const char *sys_net;                                         // "/sys/class/net"
	int (*request)(int sock, unsigned long request, void *arg);  // ioctl
	char *(*index_name)(unsigned index, char *name);             // if_indextoname
};

extern const NetSystem net_system_live;

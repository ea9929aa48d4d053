#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

/* Default bus socket, used when a client or ubusd is given no path. */
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"

#define UBUS_SIGNATURE_METHOD	(BLOBMSG_TYPE_LAST + 1)
#define UBUS_SIGNATURE_END	(BLOBMSG_TYPE_LAST + 2)

/* Largest message (header excluded) either side accepts: pad4(raw_len) <= this. */
#define UBUS_MAX_MSGLEN	1048576

#endif

// SPDX-License-Identifier: GPL-2.0
/* loginredirect's own copy of the name encoding and answer building. */
#include "login_dns.c"

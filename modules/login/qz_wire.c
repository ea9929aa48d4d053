// SPDX-License-Identifier: GPL-2.0
/* This module's own copy of the shared header and checksum logic. */
#include "login_wire.c"

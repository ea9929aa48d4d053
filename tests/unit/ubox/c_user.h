/*
 * Gives C and C++ callers two blobmsg helpers with C linkage.
 */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
struct blob_buf;
struct blob_attr;
int c_user_build(struct blob_buf *b);
int c_user_count_members(struct blob_attr *attr);
#ifdef __cplusplus
}
#endif

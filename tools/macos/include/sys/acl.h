// macOS's access control lists, as far as kr uses them.
#pragma once

typedef struct kr_macos_acl* acl_t;
typedef enum { ACL_TYPE_EXTENDED = 0x00000100 } acl_type_t;

extern "C" {
acl_t acl_get_fd_np(int fd, acl_type_t type);
acl_t acl_get_file(const char* path, acl_type_t type);
int acl_free(void* obj);
}

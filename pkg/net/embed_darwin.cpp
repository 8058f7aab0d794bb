// The module image in the program's read-only data, in Mach-O's terms (C
// names take a leading "_"): the build's stripped module, assembled in
// whole. Private, so that it is no symbol kr exports.
asm(".const_data\n"
    ".balign 64\n"
    ".globl _net_image\n"
    ".private_extern _net_image\n"
    "_net_image:\n"
    ".incbin \"" KR_NET_IMAGE "\"\n"
    ".globl _net_image_end\n"
    ".private_extern _net_image_end\n"
    "_net_image_end:\n"
    ".text\n");

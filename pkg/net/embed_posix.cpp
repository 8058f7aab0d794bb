// The module image in the program's read-only data, in ELF's terms: the
// build's stripped module, assembled in whole. Hidden, so that it is no
// symbol kr exports.
asm(".pushsection .rodata\n"
    ".balign 64\n"
    ".globl net_image\n"
    ".hidden net_image\n"
    "net_image:\n"
    ".incbin \"" KR_NET_IMAGE "\"\n"
    ".globl net_image_end\n"
    ".hidden net_image_end\n"
    "net_image_end:\n"
    ".popsection\n");

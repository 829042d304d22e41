/* The Linux launcher image's layout, added to the linker's own: the embedded record's section
   comes after everything else that is mapped, on a page of its own, so that it gets a read-only
   segment of its own at the end of the image and the packer can grow it in place. */
SECTIONS
{
  . = ALIGN(CONSTANT(MAXPAGESIZE));
  .ombrix : ALIGN(16) { KEEP(*(.ombrix)) }
}
INSERT AFTER .bss;

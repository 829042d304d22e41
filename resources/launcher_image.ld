/* The launcher image's embedded record goes behind every section the loader needs, so that the
   packer can grow it to the payload's size without moving anything the code refers to. */
SECTIONS
{
  .ombrix BLOCK(__section_alignment__) : { KEEP(*(.ombrix)) }
}
INSERT AFTER .reloc;

// The launcher image's embedded record with an empty payload: the magic, then zeros. The
// launcher reads the record as a whole or the payload, its size, the table digest and the cache
// stamp at the record's offsets; the packer writes the whole record in this one's place.
asm(".section .ombrix,\"dr\"\n"
    "\t.p2align 4\n"
    "\t.globl ombrix_embedded_record\n"
    "ombrix_embedded_record:\n"
    "\t.ascii \"OMBRIXR1\"\n"
    "\t.globl ombrix_payload_size\n"
    "ombrix_payload_size:\n"
    "\t.quad 0\n"
    "\t.globl ombrix_payload_table_digest\n"
    "ombrix_payload_table_digest:\n"
    "\t.zero 32\n"
    "\t.globl ombrix_payload_cache\n"
    "ombrix_payload_cache:\n"
    "\t.zero 161\n"
    "\t.zero 47\n"
    "\t.globl ombrix_payload\n"
    "ombrix_payload:\n"
    "\t.text\n");

/* The firmware's variables get sections of their own in the host image, so
 * power-on can restore them as the board's start-up code does. */
SECTIONS {
  .fw_data : {
    __fw_data_start = .;
    *libtavrel_fw.a:*(.data .data.*)
    __fw_data_end = .;
  }
} INSERT AFTER .data;
SECTIONS {
  .fw_bss (NOLOAD) : {
    __fw_bss_start = .;
    *libtavrel_fw.a:*(.bss .bss.* COMMON)
    __fw_bss_end = .;
  }
} INSERT AFTER .bss;

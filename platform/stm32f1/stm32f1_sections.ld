/* Sections of an STM32F1 image; the including script gives MEMORY (regions
 * flash and ram) and the two stack sizes. */
ENTRY(reset_handler)

SECTIONS
{
  .vectors : {
    KEEP(*(.vectors))
  } > flash

  .text : {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > flash

  .ARM.exidx : {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > flash

  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > flash

  .data : ALIGN(4) {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > ram AT > flash
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4) {
    _sbss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > ram

  /* Interrupts run on the main stack; main runs on the process stack. */
  .stacks (NOLOAD) : ALIGN(8) {
    __main_stack_base = .;
    . += __main_stack_size;
    __main_stack_top = .;
    __process_stack_base = .;
    . += __process_stack_size;
    __process_stack_top = .;
  } > ram

  /DISCARD/ : {
    *(.fini_array*)
  }
}

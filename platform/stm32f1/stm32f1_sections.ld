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

  /* The main stack (interrupts) at the very bottom of RAM: running over
   * its end goes below 0x20000000, which is a bus fault, instead of
   * overwriting the kernel's variables. */
  .main_stack (NOLOAD) : ALIGN(8) {
    __main_stack_base = .;
    . += __main_stack_size;
    __main_stack_top = .;
  } > ram
  ASSERT(__main_stack_base == ORIGIN(ram), "the main stack must start RAM")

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

  /* Main runs on the process stack, its bottom guarded as a thread's. */
  .stacks (NOLOAD) : ALIGN(8) {
    __process_stack_base = .;
    . += __process_stack_size;
    __process_stack_top = .;
  } > ram

  /DISCARD/ : {
    *(.fini_array*)
  }
}

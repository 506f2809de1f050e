/* QEMU's stm32vldiscovery: the flash at 0x08000000 and 8 KB of RAM. */
MEMORY
{
  flash (rx) : ORIGIN = 0x08000000, LENGTH = 64K
  ram (rwx)  : ORIGIN = 0x20000000, LENGTH = 8K
}
__main_stack_size = 512;
__process_stack_size = 768;
INCLUDE stm32f1_sections.ld

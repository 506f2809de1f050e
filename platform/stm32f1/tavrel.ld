/* The handset: STM32F103, 64 KB of flash, 20 KB of RAM. */
MEMORY
{
  flash (rx) : ORIGIN = 0x08000000, LENGTH = 64K
  ram (rwx)  : ORIGIN = 0x20000000, LENGTH = 20K
}
__main_stack_size = 608;
__process_stack_size = 360;
INCLUDE stm32f1_sections.ld

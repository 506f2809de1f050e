// A planted fault for the trace test: the serial driver of this image sees
// its bus clock 16 times too slow, so it programs BRR = clock / (16 x baud)
// and every UART runs 16 times too fast.
#include <stdint.h>

extern "C" uint32_t stm32_pclk1_hz(void);
extern "C" uint32_t stm32_pclk2_hz(void);
extern "C" uint32_t tavrel_test_pclk1_hz(void) { return stm32_pclk1_hz() / 16; }
extern "C" uint32_t tavrel_test_pclk2_hz(void) { return stm32_pclk2_hz() / 16; }

// The stop's own console and outputs: polled, and set up here, so that a
// fault before halInit (or with the kernel in pieces) still reports.
#include "hal.h"
#include "kernel_port.h"

extern "C" {

void port_raw_puts(const char *s) {
  for (; *s; ++s) {
    for (uint32_t n = 0; n < 100000 && !(USART1->SR & USART_SR_TXE); ++n) {
    }
    USART1->DR = static_cast<uint8_t>(*s);
  }
}

void port_raw_hex(const char *name, uint32_t v) {
  char digits[9];
  for (int i = 0; i < 8; ++i) digits[i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 15u];
  digits[8] = 0;
  port_raw_puts(name);
  port_raw_puts(digits);
  port_raw_puts("\r\n");
}

// The port clock, PA9 as the transmit pin and the USART, whatever state
// they are in; a console the driver runs keeps its settings.
void port_console_for_halt(void) {
  RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_USART1EN | RCC_APB2ENR_IOPAEN;
  GPIOA->CRH = (GPIOA->CRH & ~(0xFu << 4)) | (0xBu << 4);  // PA9: alternate push-pull, 50 MHz
  if (USART1->CR1 & USART_CR1_UE) return;
  USART1->BRR = (stm32_pclk2_hz() + SERIAL_DEFAULT_BITRATE / 2) / SERIAL_DEFAULT_BITRATE;
  USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
}

// Nothing is sent to the robot any more: the radio module is held in reset
// by its control line (A4), the card is deselected (B12), the tick stops.
void port_safe_outputs(void) {
  SYSTICK->CTRL = 0;
  GPIOA->BRR = 1u << 4;
  GPIOB->BSRR = 1u << 12;
  USART2->CR1 = 0;
}

}  // extern "C"

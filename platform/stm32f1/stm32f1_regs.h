/* STM32F103 registers used by this port: addresses, offsets and bits from
 * the reference manual. Only what the drivers touch is named.
 *
 * Built for the board, a register is a volatile word at its address. Built
 * with TAVREL_REG_MODEL (host tests of the drivers), every access goes to a
 * register-level model of the peripheral instead. */
#ifndef TAVREL_STM32F1_REGS_H
#define TAVREL_STM32F1_REGS_H

#include <stdint.h>

#ifdef TAVREL_REG_MODEL
#include "reg_model.h" /* Reg, reg_model_at() */
/* Both branches cast to the same structs, so driver code reads alike on the board and under test;
   here Reg and the address lookup come from the model. */
#define STM32_PERIPH(type, addr) (reinterpret_cast<type *>(reg_model_at(addr)))
#else
/* Volatile keeps each access in the source, in order; without it a loop polling a ready flag could
   shrink to a single read. A |= is still a read followed by a write, so a handler changing the
   same register in between loses its change. */
typedef volatile uint32_t Reg;
#define STM32_PERIPH(type, addr) (reinterpret_cast<type *>(addr))
#endif

/* ---- Memory map ---------------------------------------------------------- */
#define STM32_FLASH_BASE 0x08000000u
#define STM32_SRAM_BASE 0x20000000u
#define STM32_TIM2_BASE 0x40000000u
#define STM32_IWDG_BASE 0x40003000u
#define STM32_SPI2_BASE 0x40003800u
#define STM32_USART2_BASE 0x40004400u
#define STM32_I2C1_BASE 0x40005400u
#define STM32_AFIO_BASE 0x40010000u
#define STM32_EXTI_BASE 0x40010400u
/* Ports lie 0x400 apart in letter order, so a base can be computed: port C is index 2, 0x40010800
   + 2 * 0x400 = 0x40011000. */
#define STM32_GPIOA_BASE 0x40010800u
#define STM32_GPIOB_BASE 0x40010C00u
#define STM32_GPIOC_BASE 0x40011000u
#define STM32_GPIOD_BASE 0x40011400u
#define STM32_GPIOE_BASE 0x40011800u
#define STM32_ADC1_BASE 0x40012400u
#define STM32_USART1_BASE 0x40013800u
#define STM32_DMA1_BASE 0x40020000u
#define STM32_RCC_BASE 0x40021000u
#define STM32_FLASHIF_BASE 0x40022000u

/* ---- RCC ----------------------------------------------------------------- */
struct stm32_rcc_t {
  /* Member order is the register layout, four bytes each: CSR is index 9, hence offset 0x24.
     Adding, removing or reordering a member moves all that follow. */
  Reg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
#define RCC STM32_PERIPH(stm32_rcc_t, STM32_RCC_BASE)

#define RCC_CR_HSION (1u << 0)
#define RCC_CR_HSIRDY (1u << 1)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)

#define RCC_CFGR_SW_MASK (3u << 0)
#define RCC_CFGR_SW_HSI (0u << 0)
#define RCC_CFGR_SW_PLL (2u << 0)
/* SW requests a clock and SWS reports the one in use, so a switch is finished only when SWS
   agrees. The two fields are shifted differently: PLL is 2 in SW but 8 in SWS. */
#define RCC_CFGR_SWS_MASK (3u << 2)
#define RCC_CFGR_SWS_HSI (0u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CFGR_HPRE_DIV1 (0u << 4)
#define RCC_CFGR_PPRE1_MASK (7u << 8)
#define RCC_CFGR_PPRE1_DIV2 (4u << 8)
#define RCC_CFGR_PPRE2_MASK (7u << 11)
#define RCC_CFGR_PPRE2_DIV2 (4u << 11)
#define RCC_CFGR_ADCPRE_MASK (3u << 14)
#define RCC_CFGR_ADCPRE_DIV2 (0u << 14)
#define RCC_CFGR_ADCPRE_DIV4 (1u << 14)
#define RCC_CFGR_PLLSRC_HSE (1u << 16)
#define RCC_CFGR_PLLXTPRE (1u << 17)
#define RCC_CFGR_PLLMUL_MASK (15u << 18)
/* The field holds the factor less two, so 7 multiplies by 9: an 8 MHz input gives 72 MHz. It can
   be changed only while the PLL is off. */
#define RCC_CFGR_PLLMUL9 (7u << 18)

#define RCC_CSR_LSION (1u << 0)
#define RCC_CSR_LSIRDY (1u << 1)
/* Reset flags pile up over successive resets until this bit is written, so read the cause first
   and clear afterwards. */
#define RCC_CSR_RMVF (1u << 24)
/* Internal resets also pull the reset pin, so this flag accompanies the others; test the more
   specific causes before it. */
#define RCC_CSR_PINRSTF (1u << 26)
#define RCC_CSR_PORRSTF (1u << 27)
#define RCC_CSR_SFTRSTF (1u << 28)
#define RCC_CSR_IWDGRSTF (1u << 29)
#define RCC_CSR_WWDGRSTF (1u << 30)
#define RCC_CSR_LPWRRSTF (1u << 31)

#define RCC_AHBENR_DMA1EN (1u << 0)
#define RCC_APB2ENR_AFIOEN (1u << 0)
#define RCC_APB2ENR_IOPAEN (1u << 2)
#define RCC_APB2ENR_IOPBEN (1u << 3)
#define RCC_APB2ENR_IOPCEN (1u << 4)
#define RCC_APB2ENR_IOPDEN (1u << 5)
#define RCC_APB2ENR_IOPEEN (1u << 6)
#define RCC_APB2ENR_ADC1EN (1u << 9)
#define RCC_APB2ENR_USART1EN (1u << 14)
/* Same bit number as USART1's enable but in APB1ENR, not APB2ENR; a peripheral's registers ignore
   writes until its clock is on. */
#define RCC_APB1ENR_SPI2EN (1u << 14)
#define RCC_APB1ENR_USART2EN (1u << 17)
#define RCC_APB1ENR_I2C1EN (1u << 21)
#define RCC_APB1RSTR_I2C1RST (1u << 21)

/* ---- Independent watchdog ------------------------------------------------- */
struct stm32_iwdg_t {
  Reg KR, PR, RLR, SR;
};
#define IWDG STM32_PERIPH(stm32_iwdg_t, STM32_IWDG_BASE)
#define IWDG_KR_FEED 0xAAAAu
#define IWDG_KR_UNLOCK 0x5555u
#define IWDG_KR_START 0xCCCCu
#define IWDG_SR_PVU (1u << 0)
#define IWDG_SR_RVU (1u << 1)

/* ---- Flash interface ------------------------------------------------------ */
struct stm32_flash_t {
  Reg ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
};
#define FLASH STM32_PERIPH(stm32_flash_t, STM32_FLASHIF_BASE)
#define FLASH_ACR_LATENCY_MASK (7u << 0)
/* Must be in force before the core clock rises above 48 MHz, or instruction fetches outrun the
   flash. */
#define FLASH_ACR_LATENCY_2 (2u << 0)
#define FLASH_ACR_PRFTBE (1u << 4)

/* ---- GPIO and AFIO -------------------------------------------------------- */
struct stm32_gpio_t {
  Reg CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};

struct stm32_afio_t {
  Reg EVCR, MAPR, EXTICR[4];
};
#define AFIO STM32_PERIPH(stm32_afio_t, STM32_AFIO_BASE)

/* ---- EXTI ------------------------------------------------------------------ */
struct stm32_exti_t {
  /* PR bits clear by writing one. Assign only the handled bit: a |= writes back every pending bit
     and drops the other lines' events. */
  Reg IMR, EMR, RTSR, FTSR, SWIER, PR;
};
#define EXTI STM32_PERIPH(stm32_exti_t, STM32_EXTI_BASE)

/* ---- USART ----------------------------------------------------------------- */
struct stm32_usart_t {
  Reg SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
#define USART1 STM32_PERIPH(stm32_usart_t, STM32_USART1_BASE)
#define USART2 STM32_PERIPH(stm32_usart_t, STM32_USART2_BASE)

#define USART_SR_PE (1u << 0)
#define USART_SR_FE (1u << 1)
#define USART_SR_NE (1u << 2)
#define USART_SR_ORE (1u << 3)
#define USART_SR_RXNE (1u << 5)
/* TXE only says DR can take another byte; TC says the last frame has left the pin, which is what
   to wait for before switching the transmitter off. */
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)
#define USART_SR_LBD (1u << 8)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_TXEIE (1u << 7)
#define USART_CR1_UE (1u << 13)

/* ---- I2C ------------------------------------------------------------------- */
struct stm32_i2c_t {
  Reg CR1, CR2, OAR1, OAR2, DR, SR1, SR2, CCR, TRISE;
};
#define I2C1 STM32_PERIPH(stm32_i2c_t, STM32_I2C1_BASE)

#define I2C_CR1_PE (1u << 0)
#define I2C_CR1_START (1u << 8)
#define I2C_CR1_STOP (1u << 9)
#define I2C_CR1_ACK (1u << 10)
#define I2C_CR1_SWRST (1u << 15)
#define I2C_CR2_FREQ_MASK (0x3Fu << 0)
#define I2C_SR1_SB (1u << 0)
/* Cleared by reading SR1 and then SR2; until then the bus is held with the clock low. */
#define I2C_SR1_ADDR (1u << 1)
#define I2C_SR1_BTF (1u << 2)
#define I2C_SR1_RXNE (1u << 6)
#define I2C_SR1_TXE (1u << 7)
#define I2C_SR1_BERR (1u << 8)
#define I2C_SR1_ARLO (1u << 9)
#define I2C_SR1_AF (1u << 10)
#define I2C_SR2_BUSY (1u << 1)
#define I2C_CCR_DUTY (1u << 14)
#define I2C_CCR_FS (1u << 15)

/* ---- SPI ------------------------------------------------------------------- */
struct stm32_spi_t {
  Reg CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
};
#define SPI2 STM32_PERIPH(stm32_spi_t, STM32_SPI2_BASE)

#define SPI_CR1_MSTR (1u << 2)
#define SPI_CR1_BR_MASK (7u << 3)
#define SPI_CR1_SPE (1u << 6)
/* With SSM set, this stands in for a high select input; a master seeing it low takes a mode fault
   and loses MSTR. */
#define SPI_CR1_SSI (1u << 8)
#define SPI_CR1_SSM (1u << 9)
#define SPI_SR_RXNE (1u << 0)
#define SPI_SR_TXE (1u << 1)
#define SPI_SR_OVR (1u << 6)
#define SPI_SR_BSY (1u << 7)

/* ---- ADC ------------------------------------------------------------------- */
struct stm32_adc_t {
  Reg SR, CR1, CR2, SMPR1, SMPR2, JOFR[4], HTR, LTR, SQR1, SQR2, SQR3, JSQR, JDR[4], DR;
};
#define ADC1 STM32_PERIPH(stm32_adc_t, STM32_ADC1_BASE)

#define ADC_SR_EOC (1u << 1)
#define ADC_CR1_SCAN (1u << 8)
#define ADC_CR2_ADON (1u << 0)
#define ADC_CR2_CONT (1u << 1)
#define ADC_CR2_CAL (1u << 2)
#define ADC_CR2_RSTCAL (1u << 3)
#define ADC_CR2_DMA (1u << 8)
#define ADC_CR2_EXTSEL_SWSTART (7u << 17)
#define ADC_CR2_EXTTRIG (1u << 20)
#define ADC_CR2_SWSTART (1u << 22)

/* ---- DMA1 ------------------------------------------------------------------ */
struct stm32_dma_channel_t {
  Reg CCR, CNDTR, CPAR, CMAR, RESERVED;
};
struct stm32_dma_t {
  Reg ISR, IFCR;
  stm32_dma_channel_t CH[7]; /* channel n at CH[n - 1] */
};
#define DMA1 STM32_PERIPH(stm32_dma_t, STM32_DMA1_BASE)

#define DMA_CCR_EN (1u << 0)
#define DMA_CCR_TCIE (1u << 1)
#define DMA_CCR_TEIE (1u << 3)
#define DMA_CCR_CIRC (1u << 5)
#define DMA_CCR_MINC (1u << 7)
#define DMA_CCR_PSIZE_16 (1u << 8)
#define DMA_CCR_MSIZE_16 (1u << 10)
/* Each channel owns four bits, and n counts from 1 to 7: channel 4 gives 4 * 3 + 1, bit 13. */
#define DMA_ISR_TCIF(n) (1u << (4 * ((n) - 1) + 1))
#define DMA_ISR_TEIF(n) (1u << (4 * ((n) - 1) + 3))
#define DMA_IFCR_ALL(n) (15u << (4 * ((n) - 1)))

/* ---- Cortex-M3 core: SysTick, NVIC, SCB ------------------------------------- */
#define CM3_SYSTICK_BASE 0xE000E010u
#define CM3_NVIC_BASE 0xE000E100u
#define CM3_SCB_BASE 0xE000ED00u

struct cm3_systick_t {
  Reg CTRL, LOAD, VAL, CALIB;
};
#define SYSTICK STM32_PERIPH(cm3_systick_t, CM3_SYSTICK_BASE)
#define SYSTICK_CTRL_ENABLE (1u << 0)
#define SYSTICK_CTRL_TICKINT (1u << 1)
#define SYSTICK_CTRL_CLKSOURCE (1u << 2)

struct cm3_nvic_t {
  /* The gaps place each bank 0x80 bytes after the last, and IPR at 0x300. Interrupt 37 is bit 5 of
     ISER[1]; its priority is the second byte of IPR[9]. */
  Reg ISER[8], RESERVED0[24], ICER[8], RESERVED1[24], ISPR[8], RESERVED2[24], ICPR[8], RESERVED3[24], IABR[8],
      RESERVED4[56], IPR[60];
};
#define NVIC STM32_PERIPH(cm3_nvic_t, CM3_NVIC_BASE)

struct cm3_scb_t {
  Reg CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR[3], SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};
#define SCB STM32_PERIPH(cm3_scb_t, CM3_SCB_BASE)
#define SCB_ICSR_PENDSVSET (1u << 28)
/* Unless enabled, these three faults escalate to a hard fault, and the fault report then shows
   exception 3 instead of 4, 5 or 6. */
#define SCB_SHCSR_MEMFAULTENA (1u << 16)
#define SCB_SHCSR_BUSFAULTENA (1u << 17)
#define SCB_SHCSR_USGFAULTENA (1u << 18)
#define SCB_CCR_DIV_0_TRP (1u << 4)
#define SCB_CCR_STKALIGN (1u << 9)

/* Debug support: what keeps running while a debugger halts the core. */
#define DBGMCU_CR (*STM32_PERIPH(Reg, 0xE0042004u))
#define DBGMCU_CR_DBG_IWDG_STOP (1u << 8)

/* Interrupt numbers (position in the vector table after the 16 system
 * exceptions). */
enum stm32_irq : uint8_t {
  IRQ_WWDG = 0,
  IRQ_EXTI0 = 6,
  IRQ_EXTI1 = 7,
  IRQ_EXTI2 = 8,
  IRQ_EXTI3 = 9,
  IRQ_EXTI4 = 10,
  IRQ_DMA1_CH1 = 11,
  IRQ_EXTI9_5 = 23,
  IRQ_I2C1_EV = 31,
  IRQ_SPI2 = 36,
  IRQ_USART1 = 37,
  IRQ_USART2 = 38,
  IRQ_EXTI15_10 = 40,
  /* Sizes the irqs array of the vector table: the last entry is index 42, and with the 16 system
     words the table takes 59 words. */
  IRQ_COUNT = 43
};

#endif

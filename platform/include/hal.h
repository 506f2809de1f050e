/* Driver API of the Tavrel platform layer: PAL, EXT, serial, I2C, ADC, SPI and
 * the MMC-over-SPI card driver. */
#ifndef TAVREL_HAL_H
#define TAVREL_HAL_H

#include "ch.h"

#ifdef __cplusplus
extern "C" {
#endif

void halInit(void);

/* ---- Clock set-up (board start-up) ------------------------------------ */
void stm32_clock_init(void);

/* ---- PAL: GPIO ports ---------------------------------------------------- */
typedef uint32_t ioportmask_t;
typedef uint32_t iopadid_t;
typedef struct stm32_gpio_t stm32_gpio_t;
/* The structure is only declared here, so configurations can carry a port by pointer while its
   contents are left to hal_lld.h. */
typedef stm32_gpio_t *ioportid_t;

/* Start-up values of one port's registers. crl configures pads 0 to 7 and crh pads 8 to 15, four
   bits a pad with MODE in the low two and CNF above: pad 2 sits in bits 8 to 11 of crl. For an
   input with pull resistor, the pad's odr bit chooses the direction, 1 for up and 0 for down. */
typedef struct {
  uint32_t odr;
  uint32_t crl;
  uint32_t crh;
} stm32_gpio_setup_t;

typedef struct {
  stm32_gpio_setup_t PAData;
  stm32_gpio_setup_t PBData;
  stm32_gpio_setup_t PCData;
  stm32_gpio_setup_t PDData;
  stm32_gpio_setup_t PEData;
} PALConfig;

#define PAL_LOW 0
#define PAL_HIGH 1

#ifdef __cplusplus
}
#endif

/* The port objects GPIOA..GPIOE and the pad operations palReadPort,
 * palReadPad, palSetPad, palClearPad and palWritePad come from the port:
 * a register access on the board, a modelled pin in the simulator. */
#include "hal_lld.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- EXT: external interrupt lines -------------------------------------- */
#define EXT_MAX_CHANNELS 19
#define EXT_CH_MODE_DISABLED 0
#define EXT_CH_MODE_RISING_EDGE 1
#define EXT_CH_MODE_FALLING_EDGE 2
#define EXT_CH_MODE_BOTH_EDGES 3
/* The edge values are bits, 1 | 2 = 3, so masking a mode with this leaves just its edges.
   AUTOSTART lies outside the mask: mode 7 is both edges, enabled from the start. */
#define EXT_CH_MODE_EDGES_MASK 3
#define EXT_CH_MODE_AUTOSTART 4

typedef struct EXTDriver EXTDriver;
typedef uint32_t expchannel_t;
typedef void (*extcallback_t)(EXTDriver *extp, expchannel_t channel);

typedef struct {
  uint32_t mode;
  extcallback_t cb;
} EXTChannelConfig;

typedef struct {
  /* Indexed by channel number, so valid channels are 0 to 18. */
  EXTChannelConfig channels[EXT_MAX_CHANNELS];
  uint16_t exti[4];
} EXTConfig;

struct EXTDriver {
  const EXTConfig *config;
  uint32_t enabled;
};
extern EXTDriver EXTD1;

void extStart(EXTDriver *extp, const EXTConfig *config);
void extStop(EXTDriver *extp);
void extChannelEnable(EXTDriver *extp, expchannel_t channel);
void extChannelDisable(EXTDriver *extp, expchannel_t channel);

/* ---- Serial ----------------------------------------------------------- */
#define SERIAL_BUFFERS_SIZE 16
#define SERIAL_DEFAULT_BITRATE 115200

typedef struct BaseSequentialStream BaseSequentialStream;
/* Whatever holds this as its first member can be printed to: chvprintf writes only through put,
   which gets the stream's own address back and can reach the object around it. */
struct BaseSequentialStream {
  msg_t (*put)(BaseSequentialStream *ip, uint8_t b);
};

typedef struct {
  uint32_t sc_speed;
  uint16_t sc_cr1;
  uint16_t sc_cr2;
  uint16_t sc_cr3;
} SerialConfig;

/* The count beside the head tells a full queue from an empty one, which two equal positions could
   not. */
typedef struct {
  uint8_t buf[SERIAL_BUFFERS_SIZE];
  uint8_t head;
  uint8_t count;
} SerialQueue;

/* The uninitialised state is 0 here and in the other drivers, so a driver object in zeroed memory
   starts out in it. */
typedef enum { SD_UNINIT = 0, SD_STOP = 1, SD_READY = 2 } sdstate_t;

typedef struct SerialDriver {
  BaseSequentialStream stream; /* first, so &SD1 is a stream */
  sdstate_t state;
  uint8_t index; /* 1 for SD1, 2 for SD2 */
  uint32_t speed;
  SerialQueue iqueue;
  SerialQueue oqueue;
  uint8_t tx_busy;
  uint32_t lost; /* bytes dropped on a full input queue */
} SerialDriver;

extern SerialDriver SD1;
extern SerialDriver SD2;

void sdStart(SerialDriver *sdp, const SerialConfig *config);
void sdStop(SerialDriver *sdp);
msg_t sdPut(SerialDriver *sdp, uint8_t b);
msg_t sdPutTimeout(SerialDriver *sdp, uint8_t b, systime_t time);
msg_t sdGet(SerialDriver *sdp);
msg_t sdGetTimeout(SerialDriver *sdp, systime_t time);
#define chIOGetTimeout(sdp, time) sdGetTimeout((sdp), (time))
#define chIOPutTimeout(sdp, b, time) sdPutTimeout((sdp), (b), (time))
/* ip is evaluated twice, so it must be an expression without side effects. */
#define chSequentialStreamPut(ip, b) ((ip)->put((ip), (b)))

/* ---- I2C -------------------------------------------------------------- */
typedef uint16_t i2caddr_t;
typedef enum { OPMODE_I2C = 1, OPMODE_SMBUS_DEVICE = 2, OPMODE_SMBUS_HOST = 3 } i2copmode_t;
typedef enum { STD_DUTY_CYCLE = 1, FAST_DUTY_CYCLE_2 = 2, FAST_DUTY_CYCLE_16_9 = 3 } i2cdutycycle_t;

typedef struct {
  i2copmode_t op_mode;
  uint32_t clock_speed;
  i2cdutycycle_t duty_cycle;
} I2CConfig;

typedef enum { I2C_UNINIT = 0, I2C_STOP = 1, I2C_READY = 2 } i2cstate_t;

/* Error values are separate bits and can be held together: a missing acknowledge and a timeout
   give 0x24. */
#define I2CD_NO_ERROR 0x00
#define I2CD_ACK_FAILURE 0x04
#define I2CD_TIMEOUT 0x20

typedef struct {
  i2cstate_t state;
  const I2CConfig *config;
  uint32_t errors;
  Mutex mutex;
} I2CDriver;

extern I2CDriver I2CD1;

void i2cStart(I2CDriver *i2cp, const I2CConfig *config);
void i2cStop(I2CDriver *i2cp);
void i2cAcquireBus(I2CDriver *i2cp);
void i2cReleaseBus(I2CDriver *i2cp);
uint32_t i2cGetErrors(I2CDriver *i2cp);
/* timeout is in ticks of 1 ms. A sequence of transfers that must not be mixed with another
   thread's belongs between i2cAcquireBus and i2cReleaseBus, and every user of the bus has to keep
   to that. */
msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, i2caddr_t addr, const uint8_t *txbuf, size_t txbytes,
                               uint8_t *rxbuf, size_t rxbytes, systime_t timeout);

/* ---- ADC -------------------------------------------------------------- */
typedef uint16_t adcsample_t;
typedef uint16_t adc_channels_num_t;
typedef struct ADCDriver ADCDriver;
typedef void (*adccallback_t)(ADCDriver *adcp, adcsample_t *buffer, size_t n);
typedef void (*adcerrorcallback_t)(ADCDriver *adcp, uint32_t err);

typedef struct {
  bool_t circular;
  adc_channels_num_t num_channels;
  adccallback_t end_cb;
  adcerrorcallback_t error_cb;
  uint32_t cr1;
  uint32_t cr2;
  /* smpr1 sets the sampling times of channels 10 to 17, smpr2 those of channels 0 to 9, three bits
     each. */
  uint32_t smpr1;
  uint32_t smpr2;
  /* The sequence begins in sqr3 (conversions 1 to 6) and goes on in sqr2 (7 to 12) and sqr1 (13 to
     16). sqr1 also holds the length less one, which must agree with num_channels: three channels
     are stored as 2. */
  uint32_t sqr1;
  uint32_t sqr2;
  uint32_t sqr3;
} ADCConversionGroup;

typedef struct {
  uint32_t dummy;
} ADCConfig;

typedef enum { ADC_UNINIT = 0, ADC_STOP = 1, ADC_READY = 2, ADC_ACTIVE = 3, ADC_COMPLETE = 4 } adcstate_t;

struct ADCDriver {
  adcstate_t state;
  const ADCConversionGroup *grpp;
  adcsample_t *samples;
  size_t depth;
  uint32_t gen;
};
extern ADCDriver ADCD1;

void adcStart(ADCDriver *adcp, const ADCConfig *config);
void adcStop(ADCDriver *adcp);
/* samples must hold num_channels * depth values, one row of channels after another: 2 channels at
   depth 8 take 16 values, 32 bytes. Conversion goes on after the call returns, so the group and
   the buffer must outlive it. */
void adcStartConversion(ADCDriver *adcp, const ADCConversionGroup *grpp, adcsample_t *samples, size_t depth);

/* ---- SPI -------------------------------------------------------------- */
typedef struct SPIDriver SPIDriver;
typedef void (*spicallback_t)(SPIDriver *spip);

/* The three BR bits form a number n that divides the peripheral clock by 2 to the power n + 1.
   With none set the divisor is 2, with all set 256; BR_0 alone divides by 4, so 36 MHz becomes 9
   MHz. */
#define SPI_CR1_BR_0 0x0008
#define SPI_CR1_BR_1 0x0010
#define SPI_CR1_BR_2 0x0020
#define SPI_CR1_CPHA 0x0001
#define SPI_CR1_CPOL 0x0002

/* The select line is part of the configuration, along with clock rate and mode, so each device on
   a shared bus can have its own. */
typedef struct {
  spicallback_t end_cb;
  ioportid_t ssport;
  uint16_t sspad;
  uint16_t cr1;
} SPIConfig;

typedef enum { SPI_UNINIT = 0, SPI_STOP = 1, SPI_READY = 2 } spistate_t;

struct SPIDriver {
  spistate_t state;
  const SPIConfig *config;
  uint8_t index; /* 2 for SPID2 */
  Mutex mutex;
};
extern SPIDriver SPID2;

void spiStart(SPIDriver *spip, const SPIConfig *config);
void spiStop(SPIDriver *spip);
void spiAcquireBus(SPIDriver *spip);
void spiReleaseBus(SPIDriver *spip);
/* No pad is passed: the line comes from the driver's configuration, so spiStart with the device's
   configuration has to come first. On a shared bus the order is acquire, start, select, transfer,
   unselect, release. */
void spiSelect(SPIDriver *spip);
void spiUnselect(SPIDriver *spip);
void spiIgnore(SPIDriver *spip, size_t n);
void spiExchange(SPIDriver *spip, size_t n, const void *txbuf, void *rxbuf);
void spiSend(SPIDriver *spip, size_t n, const void *txbuf);
void spiReceive(SPIDriver *spip, size_t n, void *rxbuf);

#ifdef __cplusplus
}
#endif

#include "mmc_spi.h"

#endif

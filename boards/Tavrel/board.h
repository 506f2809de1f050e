/* Tavrel handset board: pin table and start-up hooks. */
#ifndef TAVREL_BOARD_H
#define TAVREL_BOARD_H

#include "hal.h"

#define BOARD_NAME "Tavrel handset"

/* Pins the firmware drives or reads directly. */
#define GPIOA_RF_CTRL 4   /* radio module control line */
#define GPIOA_MMC_CD 11   /* card detect, low when present */
#define GPIOA_MMC_WP 12   /* write protect, high when protected */
#define GPIOB_BTN_DOWN 5  /* button code 4 */
#define GPIOB_JOY_BTN1 8  /* button code 5 */
#define GPIOB_JOY_BTN2 9  /* button code 6 */
#define GPIOB_MMC_CS 12   /* card chip select, active low */
#define GPIOC_BTN_LEFT 13 /* button code 1 */
#define GPIOC_BTN_RIGHT 14 /* button code 2 */
#define GPIOC_BTN_UP 15   /* button code 3 */

#ifdef __cplusplus
extern "C" {
#endif
extern const PALConfig pal_default_config;
void __early_init(void);
void boardInit(void);
#ifdef __cplusplus
}
#endif

#endif

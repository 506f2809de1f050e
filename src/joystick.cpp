/* The drive loop: joystick axes and the drive setting to the robot's CPG
 * registers, every 20 ms. */
#include "joystick.h"

#include "ch.h"
#include "hal.h"
#include "kelvora.h"
#include "menu.h"
#include "radio_reg_op.h"

#define DRIVE_PERIOD_MS 20
/* The robot counts as answering while a drive write was acknowledged this recently. */
#define DRIVE_ANSWER_MS 1000

adcsample_t samples1[16];
volatile uint8_t thd_exit;
volatile systime_t drive_last_ack;

/* Inputs 0 and 1 sample for 41.5 cycles (SMPR2): the shortest, 1.5, would
 * suit only a source of about 1 kOhm, not the stick's potentiometers. */
const ADCConversionGroup adcjoycfg1 = {FALSE, 2, NULL, NULL, 0, 0, 0x24, 0x24, 0x100000, 0, 0x20};

static const float body_params[8] = {1.0f, 5.0f, 0.5f, 1.3f, 0.0f, 33.333f, 60.0f, 0.0f};
static const float legs_params[8] = {1.0f, 3.0f, 0.2f, 0.6f, 0.0f, 33.333f, 60.0f, 0.0f};
static const float correct_freq = 2.326f;

static WORKING_AREA(kelvoraThread, 688);
static Thread *drive_thread;

/* Each product is stored before the sum so that no fused multiply-add changes
 * the rounding of the register values. */
static float param_at_level(const float *p, uint8_t hi, uint8_t lo, float t) {
  float slope = (p[hi] - p[lo]) / (p[1] - p[0]);
  volatile float step = slope * t;
  return p[lo] + step;
}

static uint8_t freq_value(float frequency) {
  const double factor = 63.8 * (double)correct_freq;
  return (uint8_t)(uint32_t)(factor * (double)frequency);
}

static uint8_t ampl_value(float amplitude) { return (uint8_t)(uint32_t)(4.2058 * (double)amplitude); }

/* A write the robot acknowledged; the menu reads the time to tell a lost link. */
static void drive_set(uint16_t reg, uint8_t value) {
  if (set_reg_b(reg, value)) drive_last_ack = chTimeNow();
}

/* One cycle's writes. A lost one costs only its own exchange: the others
 * still go out, and the next cycle writes every register again. Each write
 * takes the link on its own, so the menu's exchanges get it in between. */
static void drive_write(uint8_t joystick1_x, uint8_t freq_body, uint8_t ampl_body, uint8_t freq_legs,
                        uint8_t ampl_legs) {
  drive_set(REG_FIXED, 127);
  drive_set(REG_JOYSTICK_X, (uint8_t)(joystick1_x * 16 + 8));
  drive_set(REG_AMPL_LEGS, ampl_legs);
  drive_set(REG_AMPL_BODY, ampl_body);
  drive_set(REG_FREQ_LEGS, freq_legs);
  drive_set(REG_FREQ_BODY, freq_body);
}

uint8_t joystick_robot_answers(void) { return (systime_t)(chTimeNow() - drive_last_ack) < DRIVE_ANSWER_MS; }

msg_t kelvora_thread(void *arg) {
  (void)arg;
  /* Each cycle reads the conversion started by the one before it, the first
   * cycle this one: never a buffer that no conversion has filled yet. */
  adcStartConversion(&ADCD1, &adcjoycfg1, samples1, 8);
  while (!thd_exit) {
    uint32_t x, y;
    uint8_t o, level, joystick1_x;
    uint8_t freq_body, ampl_body, freq_legs = 0, ampl_legs = 0;
    float t;

    chThdSleep(DRIVE_PERIOD_MS);
    if (ADCD1.state == ADC_ACTIVE) continue; /* not converted yet: no sample to write */
    /* Read before the next conversion starts, so no sample is taken while the
     * converter overwrites it. */
    x = samples1[0];
    y = samples1[1];
    adcStartConversion(&ADCD1, &adcjoycfg1, samples1, 8);
    o = offset;

    joystick1_x = (uint8_t)(15 - (15 * x) / 4098);
    level = (uint8_t)(o + y / 2049);
    t = (float)level - 1.0f;

    freq_body = freq_value(param_at_level(body_params, 3, 2, t));
    ampl_body = ampl_value(param_at_level(body_params, 6, 5, t));
    if (o != 3) {
      freq_legs = freq_value(param_at_level(legs_params, 3, 2, t));
      ampl_legs = ampl_value(param_at_level(legs_params, 6, 5, t));
    }
    drive_write(joystick1_x, freq_body, ampl_body, freq_legs, ampl_legs);
  }
  adcStop(&ADCD1);
  chThdExit(0);
  return 0;
}

void joystick_init(void) {
  if (drive_thread != NULL && !chThdTerminated(drive_thread)) {
    if (!thd_exit) return; /* still driving: keep that one */
    chThdWait(drive_thread);
  }
  drive_thread = NULL;
  adcStart(&ADCD1, NULL);
  chThdSleep(100);
  thd_exit = 0;
  /* The start that led here was acknowledged. */
  drive_last_ack = chTimeNow();
  drive_thread = chThdCreateStatic(kelvoraThread, sizeof(kelvoraThread), NORMALPRIO + 1, kelvora_thread, NULL);
}

void joystick_stop(void) { thd_exit = 1; }

void joystick_stop_and_wait(void) {
  thd_exit = 1;
  if (drive_thread != NULL && !chThdTerminated(drive_thread)) chThdWait(drive_thread);
  drive_thread = NULL;
}

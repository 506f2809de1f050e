/*
 * Shares the menu's state between the button, controller and display threads. A press travels
 * through pressed_button and bsem_menu to menu_thread, which runs the handler of current_menu and
 * then signals bsem_button for the next reading. Text for a display line goes through
 * lcd_sliding_text under that line's own semaphore.
 */
#ifndef MENU_H
#define MENU_H

#include <stdint.h>

#include "ch.h"

typedef enum : uint8_t { UP = 0, DOWN = 1, LEFT = 2, RIGHT = 3, NONE = 4 } PRESSED_BUTTON;

/* The values index the controller's handler table, so a new screen needs a row at the same
   position and a larger MENU_COUNT. */
typedef enum : uint8_t {
  MAIN = 0,
  MUSIC = 1,
  BATTERY = 2,
  CONNECTION = 3,
  RADIO = 4,
  SELECT_CHANNEL = 5,
  SCAN = 6,
  SELECT_ROBOT = 7,
  IN_PROGRESS = 8,
  ROBOT = 9,
  ROBOT_STARTING = 10,
  ROBOT_STARTED = 11,
  FLASHING = 12,
  ERROR_STATE = 13
} MENU;
#define MENU_COUNT 14 /* screens, MAIN to ERROR_STATE */

/* An empty menu_buffer marks an unused slot. A text may take 31 characters, leaving one for the
   terminator. */
typedef struct {
  char menu_buffer[32];
  MENU next_menu;
} MENU_ENTRY;

#define MENU_SLOTS 5

extern MENU_ENTRY menu_main[MENU_SLOTS], menu_music[MENU_SLOTS], menu_battery[MENU_SLOTS],
    menu_connection[MENU_SLOTS], menu_radio[MENU_SLOTS], menu_scan[MENU_SLOTS], menu_select_robot[MENU_SLOTS],
    menu_in_progress[MENU_SLOTS], menu_robot[MENU_SLOTS], menu_robot_started[MENU_SLOTS],
    menu_error_state[MENU_SLOTS];
extern uint8_t robot_channel_list[MENU_SLOTS];

extern MENU current_menu;
extern MENU previous_menu;
extern volatile PRESSED_BUTTON pressed_button;
/* Toggles between 1 and 3; at 3 the drive loop sends zero to both leg registers. */
extern volatile uint8_t offset;
extern BinarySemaphore bsem_menu, bsem_button;

/* Controller state, kept for the whole run; only the menu thread writes it. */
#define ERROR_MSG_SIZE 64
#define MENU_PATH_SIZE 128
#define MENU_LAST_FILE 254 /* last folder position the browser reaches */
extern uint8_t current_menu_display;
extern uint8_t selected_channel;
extern char error_msg[ERROR_MSG_SIZE];
extern uint8_t mmc_connected;
extern char current_path[MENU_PATH_SIZE];
extern uint8_t path_length;
extern uint8_t file_number;
extern uint8_t fname_length;

/* Display line state shared with the two line threads. */
extern char lcd_sliding_text[2][64];
extern uint8_t lcd_line0_length, lcd_line1_length;
extern uint8_t lcd_line0_display, lcd_line1_display;
extern uint8_t lcd_position0, lcd_position1;
extern BinarySemaphore bsem_lcd_line0, bsem_lcd_line1;

void menu_init(void);
void menu_entry_define(MENU_ENTRY *menu_entry, const char *str, MENU next_menu);
void menu_do_pressed_button(MENU_ENTRY *menu_entry, uint8_t *current_menu_entry);
msg_t input_button_thread(void *arg);
msg_t menu_thread(void *arg);
msg_t lcd_line0_thread(void *arg);
msg_t lcd_line1_thread(void *arg);
void lcd_copy_str_in_buffer(const char *str, char *buffer, uint8_t *str_length);

/* Signals a binary semaphore unless it is already free. */
void menu_signal(BinarySemaphore *bsem);

#endif

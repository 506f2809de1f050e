/*
 * Runs a two-line LCD menu with four threads. The button thread turns input_button into
 * pressed_button and signals bsem_menu; the controller thread wakes, calls the handler for
 * current_menu and lets the button thread read again. A table screen draws first, then acts on the
 * press and signals bsem_menu so that the next cycle redraws. The line threads repaint and scroll
 * texts loaded into lcd_sliding_text, while titles are written straight to the LCD.
 */
#include "menu.h"

#include "buttons.h"
#include "error.h"
#include "ff.h"
#include "hal.h"
#include "joystick.h"
#include "kelvora.h"
#include "lcd.h"
#include "mmc.h"
#include "remote_flash.h"
#include "rf_comm.h"

#define MENU_PRIO (NORMALPRIO + 1)
#define LCD_COLUMNS 16
#define CHANNEL_COUNT 255 /* channels 0 to 254 */
/* How often the started screen looks at the drive loop's answers. */
#define LINK_CHECK_MS 100

/* ---- Menu model ---------------------------------------------------------- */

MENU_ENTRY menu_main[MENU_SLOTS], menu_music[MENU_SLOTS], menu_battery[MENU_SLOTS], menu_connection[MENU_SLOTS],
    menu_radio[MENU_SLOTS], menu_scan[MENU_SLOTS], menu_select_robot[MENU_SLOTS], menu_in_progress[MENU_SLOTS],
    menu_robot[MENU_SLOTS], menu_robot_started[MENU_SLOTS], menu_error_state[MENU_SLOTS];
uint8_t robot_channel_list[MENU_SLOTS];

MENU current_menu = MAIN;
MENU previous_menu = MAIN;
volatile PRESSED_BUTTON pressed_button = NONE;
volatile uint8_t offset = 1;
BinarySemaphore bsem_menu, bsem_button;

/* ---- Display lines -------------------------------------------------------- */

char lcd_sliding_text[2][64];
uint8_t lcd_line0_length, lcd_line1_length;
uint8_t lcd_line0_display, lcd_line1_display;
uint8_t lcd_position0, lcd_position1;
BinarySemaphore bsem_lcd_line0, bsem_lcd_line1;

/* ---- Controller state ----------------------------------------------------- */

uint8_t current_menu_display = 0;
uint8_t selected_channel = 0;
char error_msg[ERROR_MSG_SIZE];
uint8_t mmc_connected = 0;
char current_path[MENU_PATH_SIZE];
uint8_t path_length = 2;
uint8_t file_number = 0;
uint8_t fname_length;
static DIR dir;
static FILINFO fno;

static WORKING_AREA(inputButtonThread, 432);
static WORKING_AREA(menuThread, 2736);
static WORKING_AREA(lcdLine0Thread, 432);
static WORKING_AREA(lcdLine1Thread, 688);

// A count of 0 or below is raised, waking a waiter if there is one; a count of 1 is left alone, so
// repeated signals collapse into one. Test and signal share one system lock, and chSemSignalI does
// not switch threads itself, hence the reschedule.
void menu_signal(BinarySemaphore *bsem) {
  chSysLock();
  if (chSemGetCounterI(bsem) <= 0) chSemSignalI(bsem);
  chSchRescheduleS();
  chSysUnlock();
}

// str must have at most 31 characters, as the copy runs to its terminator and menu_buffer holds 32
// bytes.
void menu_entry_define(MENU_ENTRY *menu_entry, const char *str, MENU next_menu) {
  uint8_t i = 0;
  while (str[i] != '\0') {
    menu_entry->menu_buffer[i] = str[i];
    i++;
  }
  menu_entry->menu_buffer[i] = '\0';
  menu_entry->next_menu = next_menu;
}

/* One filled slot of a table, as written in the source. */
typedef struct {
  const char *text;
  MENU next_menu;
} MENU_ITEM;

/* Fills one table from its list; the slots past the list are empty. The list's
 * length is checked where the table is written. */
template <size_t N>
static void menu_table_define(MENU_ENTRY (&table)[MENU_SLOTS], const MENU_ITEM (&items)[N]) {
  static_assert(N >= 1 && N <= MENU_SLOTS, "a table holds one to five entries");
  uint8_t i;
  for (i = 0; i < MENU_SLOTS; i++) {
    if (i < N)
      menu_entry_define(&table[i], items[i].text, items[i].next_menu);
    else
      menu_entry_define(&table[i], "", MAIN);
  }
}

static const MENU_ITEM main_items[] = {
    {"Connect to a robot", CONNECTION}, {"Battery state", BATTERY}, {"Play music", MUSIC}};
static const MENU_ITEM music_items[] = {{"Play mario", IN_PROGRESS}, {"Back to main menu", MAIN}};
static const MENU_ITEM battery_items[] = {
    {"Battery level", IN_PROGRESS}, {"Current consumption", IN_PROGRESS}, {"Back to main menu", MAIN}};
static const MENU_ITEM connection_items[] = {
    {"Radio connection", RADIO}, {"Zigbee connection", IN_PROGRESS}, {"Back to main menu", MAIN}};
static const MENU_ITEM radio_items[] = {{"Select a channel", SELECT_CHANNEL},
                                        {"Scan for robots", SCAN},
                                        {"Select a robot", SELECT_ROBOT},
                                        {"Back to main menu", MAIN}};
// On RIGHT the second and third entries do not use their next_menu: screen_scan handles both
// itself before the table move.
static const MENU_ITEM scan_items[] = {{"Connect to the robot", SELECT_CHANNEL},
                                       {"Continue the scan", SCAN},
                                       {"Scan again", SCAN},
                                       {"Back to main menu", MAIN}};
static const MENU_ITEM select_robot_items[] = {{"Kelvora", SELECT_CHANNEL}, {"Back to main menu", MAIN}};
static const MENU_ITEM in_progress_items[] = {{"Back to main menu", MAIN}};
static const MENU_ITEM robot_items[] = {
    {"Start the robot", ROBOT_STARTING}, {"Flash the robot", FLASHING}, {"Back to main menu", MAIN}};
static const MENU_ITEM robot_started_items[] = {{"Stop the robot", ROBOT}, {"Back to main menu", MAIN}};
static const MENU_ITEM error_state_items[] = {{"Back to main menu", MAIN}};
// Parallel to select_robot_items: slot 0 is the channel of its first entry, and the zeros belong
// to "Back to main menu" and the empty slots.
static const uint8_t robot_channels[MENU_SLOTS] = {108, 0, 0, 0, 0};

static void menu_tables_define(void) {
  uint8_t i;
  menu_table_define(menu_main, main_items);
  menu_table_define(menu_music, music_items);
  menu_table_define(menu_battery, battery_items);
  menu_table_define(menu_connection, connection_items);
  menu_table_define(menu_radio, radio_items);
  menu_table_define(menu_scan, scan_items);
  menu_table_define(menu_select_robot, select_robot_items);
  menu_table_define(menu_in_progress, in_progress_items);
  menu_table_define(menu_robot, robot_items);
  menu_table_define(menu_robot_started, robot_started_items);
  menu_table_define(menu_error_state, error_state_items);
  for (i = 0; i < MENU_SLOTS; i++) robot_channel_list[i] = robot_channels[i];
}

void menu_init(void) {
  lcd_init();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts("    Hello !     ");
  lcd_set_position(1, 0);
  lcd_puts("   I'm Tavrel   ");
  chThdSleep(1000);

  // Each starts free, so the main menu is drawn without a press and polling begins at once. They
  // must be ready before the threads are created, because those run above main's priority and wait
  // on them immediately.
  chSemInit(&bsem_menu, 1);
  chSemInit(&bsem_button, 1);
  chSemInit(&bsem_lcd_line0, 1);
  chSemInit(&bsem_lcd_line1, 1);

  current_menu = MAIN;
  previous_menu = MAIN;

  menu_tables_define();

  chThdCreateStatic(inputButtonThread, sizeof inputButtonThread, MENU_PRIO, input_button_thread, NULL);
  chThdCreateStatic(menuThread, sizeof menuThread, MENU_PRIO, menu_thread, NULL);
  chThdCreateStatic(lcdLine0Thread, sizeof lcdLine0Thread, MENU_PRIO, lcd_line0_thread, NULL);
  chThdCreateStatic(lcdLine1Thread, sizeof lcdLine1Thread, MENU_PRIO, lcd_line1_thread, NULL);
}

/* ---- Input ---------------------------------------------------------------- */

msg_t input_button_thread(void *arg) {
  (void)arg;
  // With no press the thread signals its own semaphore and so polls about every 100 ticks; after a
  // press it waits for menu_thread to signal bsem_button at the start of its next cycle.
  for (;;) {
    chSemWait(&bsem_button);
    switch (input_button) {
      case 1: pressed_button = LEFT; break;
      case 2: pressed_button = RIGHT; break;
      case 3: pressed_button = UP; break;
      case 4: pressed_button = DOWN; break;
      case 5:
        /* The drive setting; cleared here so one press toggles once. */
        pressed_button = NONE;
        offset = (offset == 1) ? 3 : 1;
        // menu_thread clears input_button only after bsem_menu wakes it, and this press does not
        // signal that.
        input_button = 0;
        break;
      default: pressed_button = NONE; break;
    }
    chThdSleep(100);
    if (pressed_button != NONE) menu_signal(&bsem_menu);
    /* No press: read again at the next poll; else wait for the controller. */
    if (pressed_button == NONE) menu_signal(&bsem_button);
  }
  return 0;
}

// Applies one press to a table and consumes it. UP and DOWN step modulo five past empty slots:
// with three entries, UP from 0 tries 4 and 3, then stops at 2. The loops end because slot 0 of
// every table has text. LEFT resets previous_menu to MAIN, so a second LEFT goes there unless a
// screen sets it anew. LEFT and RIGHT clear the line flags, or old text would be painted over the
// next screen.
void menu_do_pressed_button(MENU_ENTRY *menu_entry, uint8_t *current_menu_entry) {
  switch (pressed_button) {
    case UP:
      do {
        *current_menu_entry = (uint8_t)((*current_menu_entry + 4) % MENU_SLOTS);
      } while (menu_entry[*current_menu_entry].menu_buffer[0] == '\0');
      menu_signal(&bsem_menu);
      break;
    case DOWN:
      do {
        *current_menu_entry = (uint8_t)((*current_menu_entry + 6) % MENU_SLOTS);
      } while (menu_entry[*current_menu_entry].menu_buffer[0] == '\0');
      menu_signal(&bsem_menu);
      break;
    case LEFT:
      current_menu = previous_menu;
      previous_menu = MAIN;
      *current_menu_entry = 0;
      lcd_line0_display = 0;
      lcd_line1_display = 0;
      menu_signal(&bsem_menu);
      break;
    case RIGHT:
      previous_menu = current_menu;
      current_menu = menu_entry[*current_menu_entry].next_menu;
      *current_menu_entry = 0;
      lcd_line0_display = 0;
      lcd_line1_display = 0;
      menu_signal(&bsem_menu);
      break;
    default: break;
  }
  pressed_button = NONE;
}

/* ---- Display lines -------------------------------------------------------- */

void lcd_copy_str_in_buffer(const char *str, char *buffer, uint8_t *str_length) {
  *str_length = 0;
  // Callers pass at most 63 characters: an entry text has up to 31, and error_msg is terminated by
  // index 63.
  while (str[*str_length] != '\0') {
    buffer[*str_length] = str[*str_length];
    (*str_length)++;
  }
  buffer[*str_length] = '\0';
}

/* Redraw loop of one display line. Only the 16 visible characters of the
 * window are sent: the controller's address counter runs on from line 0
 * into line 1, so a longer write would spill onto the other line. */
static void lcd_line_loop(uint8_t line, BinarySemaphore *bsem, uint8_t *display, uint8_t *position,
                          uint8_t *length) {
  uint16_t waiting_time;
  uint8_t i;
  const char *window;

  for (;;) {
    // Held during the whole redraw so that a load cannot change text, length or position halfway.
    // The LCD lock is taken inside it, so code holding the LCD lock must not call load_line0 or
    // load_line1, or the two threads would wait for each other.
    chSemWait(bsem);
    if (*display != 0) {
      lcd_lock();
      lcd_clear_display(line);
      lcd_set_position(line, 0);
      // A text of 20 characters has 20 - 15 = 5 windows, starting at 0 to 4; the last shows
      // characters 4 to 19, and the position then wraps to 0. A text of 16 or fewer does not move.
      if (*length > LCD_COLUMNS) {
        window = &lcd_sliding_text[line][*position];
        *position = (uint8_t)((*position + 1) % (*length - (LCD_COLUMNS - 1)));
      } else {
        window = lcd_sliding_text[line];
      }
      for (i = 0; i < LCD_COLUMNS && window[i] != '\0'; i++) lcd_putc(window[i]);
      lcd_unlock();
    }
    menu_signal(bsem);
    waiting_time = (*position != 0) ? 1000 : 500;
    chThdSleep(waiting_time);
  }
}

msg_t lcd_line0_thread(void *arg) {
  (void)arg;
  lcd_line_loop(0, &bsem_lcd_line0, &lcd_line0_display, &lcd_position0, &lcd_line0_length);
  return 0;
}

msg_t lcd_line1_thread(void *arg) {
  (void)arg;
  lcd_line_loop(1, &bsem_lcd_line1, &lcd_line1_display, &lcd_position1, &lcd_line1_length);
  return 0;
}

static void load_line0(const char *text) {
  chSemWait(&bsem_lcd_line0);
  lcd_line0_display = 1;
  lcd_position0 = 0;
  lcd_copy_str_in_buffer(text, lcd_sliding_text[0], &lcd_line0_length);
  menu_signal(&bsem_lcd_line0);
}

static void load_line1(const char *text) {
  chSemWait(&bsem_lcd_line1);
  lcd_line1_display = 1;
  lcd_position1 = 0;
  lcd_copy_str_in_buffer(text, lcd_sliding_text[1], &lcd_line1_length);
  menu_signal(&bsem_lcd_line1);
}

/* ---- Screens -------------------------------------------------------------- */

static void draw_title(const char *title) {
  lcd_lock();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts(title);
  lcd_unlock();
}

static void draw_table(const char *title, MENU_ENTRY *table) {
  draw_title(title);
  load_line1(table[current_menu_display].menu_buffer);
}

/* Leaves for another screen from an action (not a table move). */
static void menu_go(MENU next, MENU previous) {
  // Unlike LEFT and RIGHT in a table, this leaves the line flags and pressed_button as they are,
  // so a caller has to clear them where that matters.
  current_menu = next;
  previous_menu = previous;
  current_menu_display = 0;
  menu_signal(&bsem_menu);
}

static void screen_main(void) {
  draw_table("   MAIN MENU    ", menu_main);
  menu_do_pressed_button(menu_main, &current_menu_display);
  // Zero is what makes screen_scan start scanning, so a channel from an earlier visit is dropped
  // here.
  selected_channel = 0;
}

static void screen_music(void) {
  draw_table("   MUSIC MENU   ", menu_music);
  menu_do_pressed_button(menu_music, &current_menu_display);
}

static void screen_battery(void) {
  draw_table("  BATTERY MENU  ", menu_battery);
  menu_do_pressed_button(menu_battery, &current_menu_display);
}

static void screen_connection(void) {
  draw_table("CONNECTION MENU ", menu_connection);
  menu_do_pressed_button(menu_connection, &current_menu_display);
  selected_channel = 0;
}

static void screen_radio(void) {
  draw_table("   RADIO MENU   ", menu_radio);
  menu_do_pressed_button(menu_radio, &current_menu_display);
}

static void screen_select_channel(void) {
  lcd_lock();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts(" SELECT CHANNEL ");
  lcd_set_position(1, 0);
  lcd_write_uint(selected_channel);
  lcd_unlock();

  switch (pressed_button) {
    case UP:
      // The range wraps at both ends: UP from 0 gives 254, and DOWN from 254 gives 255 % 255 = 0.
      selected_channel = (selected_channel == 0) ? CHANNEL_COUNT - 1 : (uint8_t)(selected_channel - 1);
      menu_signal(&bsem_menu);
      break;
    case DOWN:
      selected_channel = (uint8_t)((selected_channel + 1) % CHANNEL_COUNT);
      menu_signal(&bsem_menu);
      break;
    case LEFT:
      // The radio menu does not clear it, and a leftover channel would make screen_scan present it
      // as a robot already found.
      selected_channel = 0;
      menu_go(RADIO, CONNECTION);
      break;
    case RIGHT:
      lcd_lock();
      lcd_clear_display(2);
      lcd_set_position(0, 0);
      lcd_puts("Channel ");
      lcd_write_uint(selected_channel);
      lcd_set_position(1, 0);
      lcd_puts("Connection...");
      lcd_unlock();
      rf_comm_init();
      if (rf_comm_connect(selected_channel, 16, error_msg))
        menu_go(ROBOT, SELECT_CHANNEL);
      else
        menu_go(ERROR_STATE, SELECT_CHANNEL);
      break;
    default: break;
  }
  pressed_button = NONE;
}

// selected_channel doubles as the scan result: 0 means nothing found yet and starts a scan, while
// "Continue the scan" passes the last find to rf_comm_scan. "Scan again" is caught before
// menu_do_pressed_button, which would only reopen this screen with the old channel.
static void screen_scan(void) {
  if (selected_channel == 0 || (current_menu_display == 1 && pressed_button == RIGHT)) {
    lcd_lock();
    lcd_clear_display(2);
    lcd_set_position(0, 0);
    lcd_puts("Scanning...");
    lcd_unlock();
    rf_comm_init();
    selected_channel = rf_comm_scan(selected_channel);
    if (selected_channel == 0) {
      send_error_msg("No robot found...", error_msg);
      current_menu = ERROR_STATE;
      // RADIO rather than SCAN: with the channel still 0, LEFT would start another scan.
      previous_menu = RADIO;
    }
    current_menu_display = 0;
    pressed_button = NONE;
    menu_signal(&bsem_menu);
  } else if (current_menu_display == 2 && pressed_button == RIGHT) {
    pressed_button = NONE;
    current_menu_display = 0;
    selected_channel = 0;
    menu_signal(&bsem_menu);
  } else {
    lcd_lock();
    lcd_clear_display(2);
    lcd_set_position(0, 0);
    lcd_puts("Robot on ch ");
    lcd_write_uint(selected_channel);
    lcd_unlock();
    load_line1(menu_scan[current_menu_display].menu_buffer);
    menu_do_pressed_button(menu_scan, &current_menu_display);
  }
}

static void screen_select_robot(void) {
  draw_table("  SELECT ROBOT  ", menu_select_robot);
  // Read before the table move, which resets current_menu_display to 0. Entry 0 gives channel 108,
  // "Back to main menu" gives 0.
  if (pressed_button == RIGHT) selected_channel = robot_channel_list[current_menu_display];
  menu_do_pressed_button(menu_select_robot, &current_menu_display);
}

static void screen_in_progress(void) {
  draw_table(" IN PROGRESS... ", menu_in_progress);
  menu_do_pressed_button(menu_in_progress, &current_menu_display);
}

/* Where LEFT on the robot menu led when its robot was started, so that once
 * the robot is stopped LEFT leads where it would had it never been started. */
static MENU robot_menu_previous = MAIN;

static void screen_robot(void) {
  draw_table("   ROBOT MENU   ", menu_robot);
  if (pressed_button == RIGHT && menu_robot[current_menu_display].next_menu == ROBOT_STARTING)
    robot_menu_previous = previous_menu;
  menu_do_pressed_button(menu_robot, &current_menu_display);
}

// Does not wait for a press: kelvora_init runs in the cycle after "Start the robot" was chosen
// and, on success, also starts the drive loop. A press made meanwhile is dropped.
static void screen_robot_starting(void) {
  if (kelvora_init(error_msg)) {
    current_menu = ROBOT_STARTED;
    previous_menu = ROBOT_STARTED;
  } else {
    current_menu = ERROR_STATE;
    previous_menu = ROBOT;
  }
  current_menu_display = 0;
  pressed_button = NONE;
  menu_signal(&bsem_menu);
}

/* The started screen's top line tells whether the robot still answers the
 * drive loop; started_lost is what it shows now. */
static uint8_t started_lost;

static const char *started_title(void) {
  started_lost = !joystick_robot_answers();
  return started_lost ? " NO ROBOT ANSWER" : " ROBOT STARTED  ";
}

/* Between presses: only line 0, and only when the link changed. */
static void started_link_redraw(void) {
  if (started_lost == !joystick_robot_answers()) return;
  lcd_lock();
  lcd_clear_display(0);
  lcd_set_position(0, 0);
  lcd_puts(started_title());
  lcd_unlock();
}

// RIGHT stops the robot on either entry, "Back to main menu" included, before the table move.
// kelvora_stop tells the drive loop to end even when the robot does not confirm; the table move is
// then skipped.
static void screen_robot_started(void) {
  uint8_t stopped = 0;
  draw_table(started_title(), menu_robot_started);
  if (pressed_button == RIGHT) {
    if (!kelvora_stop()) {
      /* The robot never reported stopped: say so rather than pretend. */
      send_error_msg("Communication error", error_msg);
      lcd_line0_display = 0;
      lcd_line1_display = 0;
      pressed_button = NONE;
      menu_go(ERROR_STATE, ROBOT);
      return;
    }
    stopped = 1;
  }
  menu_do_pressed_button(menu_robot_started, &current_menu_display);
  /* With the drive loop ended, the started screen would tell a lost link:
   * LEFT from the screen the stop led to never comes back to it. */
  if (stopped) previous_menu = current_menu == ROBOT ? robot_menu_previous : ROBOT;
}

/* ---- Firmware browser ----------------------------------------------------- */

static void browser_reset_path(void) {
  // The root is "0:" without a slash, because each appended name brings its own. A path_length of
  // 2 is the test for being at the root.
  current_path[0] = '0';
  current_path[1] = ':';
  current_path[2] = '\0';
  path_length = 2;
  file_number = 0;
}

/* LEFT: out of the browser at the root, else up one folder. */
static void browser_back(void) {
  // From "0:/A/B" (length 6) the search stops at the slash at index 4 and leaves "0:/A"; from
  // there it stops at index 2 and leaves the root.
  if (path_length == 2) {
    previous_menu = CONNECTION;
    current_menu = ROBOT;
    current_menu_display = 0;
  } else {
    while (current_path[path_length] != '/') path_length--;
    current_path[path_length] = '\0';
  }
  menu_signal(&bsem_menu);
  file_number = 0;
}

/* Writes "/name" after the folder path; refused (0) when the result would not
 * fit current_path. */
static uint8_t browser_append_name(void) {
  uint8_t i;
  // The sum is the new string length and may reach 127, leaving the last byte for the terminator.
  // With "0:" and a 9-character name it is 12.
  if (path_length + 1 + fname_length > MENU_PATH_SIZE - 1) {
    lcd_lock();
    lcd_clear_display(1);
    lcd_set_position(1, 0);
    lcd_puts("Path too long");
    lcd_unlock();
    return 0;
  }
  current_path[path_length] = '/';
  for (i = 0; i < fname_length; i++) current_path[path_length + 1 + i] = fno.fname[i];
  current_path[path_length + 1 + fname_length] = '\0';
  return 1;
}

/* Names are shown as stored: a firmware file stored in lower case is one too. */
static uint8_t is_firmware_file(void) {
  const char *ext;
  // Guards the index below: a shorter name would put ext before the start of fname.
  if (fname_length < 4) return 0;
  ext = &fno.fname[fname_length - 4];
  return ext[0] == '.' && (ext[1] == 'B' || ext[1] == 'b') && (ext[2] == 'I' || ext[2] == 'i') &&
         (ext[3] == 'N' || ext[3] == 'n');
}

// Enters a folder or passes a firmware file to program_arm; for other files it does nothing. The
// path goes back to the root whether arming succeeds or fails, and LEFT on the error screen
// returns to the browser.
static void browser_right(void) {
  if (fno.fattrib & AM_DIR) {
    if (!browser_append_name()) return;
    path_length = (uint8_t)(path_length + 1 + fname_length);
    menu_signal(&bsem_menu);
    file_number = 0;
  } else if (is_firmware_file()) {
    if (!browser_append_name()) return;
    if (program_arm(current_path, error_msg)) {
      previous_menu = CONNECTION;
      current_menu = ROBOT;
    } else {
      previous_menu = FLASHING;
      current_menu = ERROR_STATE;
    }
    browser_reset_path();
    current_menu_display = 0;
    menu_signal(&bsem_menu);
  }
}

/* A folder that cannot be opened or read is an error, not an empty list:
 * its text on the error screen, and LEFT there comes back to the root. */
static void browser_fail(FRESULT res) {
  send_error_msg(mmc_fs_error(res), error_msg);
  pressed_button = NONE;
  browser_reset_path();
  menu_go(ERROR_STATE, FLASHING);
}

// Shows one directory entry per cycle, the one at index file_number, and reads the folder again
// from its start each time, so no directory position has to stay valid between cycles.
static void screen_flashing(void) {
  FRESULT res;
  uint16_t i;

  previous_menu = ROBOT;
  /* A card taken out since the mount, or one that failed a read (a bounce
   * too short for the poll resets it all the same): connect and mount again. */
  if (mmc_connected && !mmc_is_connected()) mmc_connected = 0;
  if (!mmc_connected) {
    mmc_connected = mmc_init(error_msg);
    if (!mmc_connected) {
      menu_go(ERROR_STATE, FLASHING);
      return;
    }
    browser_reset_path();
  }

  draw_title("CHOOSE FIRMWARE");

  res = f_opendir(&dir, current_path);
  // Position 2 takes three reads, leaving the third entry in fno. Past the last entry FatFs
  // returns FR_OK with an empty name, not an error.
  for (i = 0; i <= file_number && res == FR_OK; i++) res = f_readdir(&dir, &fno);
  if (res != FR_OK) {
    browser_fail(res);
    return;
  }

  if (fno.fname[0] != '\0') {
    lcd_lock();
    lcd_set_position(1, 0);
    lcd_puts(fno.fname);
    if (fno.fattrib & AM_DIR) lcd_putc('/');
    lcd_unlock();
    fname_length = 0;
    while (fno.fname[fname_length] != '\0') fname_length++;

    switch (pressed_button) {
      case UP:
        if (file_number > 0) {
          file_number--;
          menu_signal(&bsem_menu);
        }
        break;
      case DOWN:
        if (file_number < MENU_LAST_FILE) {
          file_number++;
          menu_signal(&bsem_menu);
        }
        break;
      case LEFT: browser_back(); break;
      case RIGHT: browser_right(); break;
      default: break;
    }
  } else if (file_number > 0) {
    // DOWN went past the last entry, as the folder's size is not known beforehand: step back one
    // and redraw.
    file_number--;
    menu_signal(&bsem_menu);
  } else if (pressed_button == LEFT) {
    browser_back();
  } else {
    lcd_lock();
    lcd_set_position(1, 0);
    lcd_puts("Empty folder");
    lcd_unlock();
  }
  pressed_button = NONE;
}

static void screen_error_state(void) {
  uint8_t i;
  // This handler runs again for each redraw, so the prefix is added only while it is missing; a
  // message that itself begins with "ERR" gets none.
  if (!(error_msg[0] == 'E' && error_msg[1] == 'R' && error_msg[2] == 'R')) {
    // Copies from the end because source and destination overlap. The 57 characters at 0 to 56
    // move to 7 to 63, just filling the 64 bytes. "No robot found..." becomes 24 characters long
    // and therefore scrolls.
    for (i = 57; i > 0; i--) error_msg[i - 1 + 7] = error_msg[i - 1];
    error_msg[0] = 'E';
    error_msg[1] = 'R';
    error_msg[2] = 'R';
    error_msg[3] = 'O';
    error_msg[4] = 'R';
    error_msg[5] = ':';
    error_msg[6] = ' ';
    error_msg[ERROR_MSG_SIZE - 1] = '\0';
  }
  load_line0(error_msg);
  load_line1(menu_error_state[current_menu_display].menu_buffer);
  menu_do_pressed_button(menu_error_state, &current_menu_display);
}

/* ---- Controller ----------------------------------------------------------- */

typedef void (*screen_fn)(void);

typedef struct {
  MENU menu;
  screen_fn handle;
} SCREEN;

/* One handling per screen, in the order of MENU. */
static constexpr SCREEN screens[] = {
    {MAIN, screen_main},
    {MUSIC, screen_music},
    {BATTERY, screen_battery},
    {CONNECTION, screen_connection},
    {RADIO, screen_radio},
    {SELECT_CHANNEL, screen_select_channel},
    {SCAN, screen_scan},
    {SELECT_ROBOT, screen_select_robot},
    {IN_PROGRESS, screen_in_progress},
    {ROBOT, screen_robot},
    {ROBOT_STARTING, screen_robot_starting},
    {ROBOT_STARTED, screen_robot_started},
    {FLASHING, screen_flashing},
    {ERROR_STATE, screen_error_state},
};

// Evaluated by the compiler, so a row out of order or without a handler fails the build instead of
// running the wrong screen.
static constexpr uint8_t screens_in_order(void) {
  uint8_t i;
  for (i = 0; i < sizeof screens / sizeof screens[0]; i++)
    if (screens[i].menu != i || screens[i].handle == NULL) return 0;
  return 1;
}
static_assert(MENU_COUNT == ERROR_STATE + 1, "MENU_COUNT counts every screen");
static_assert(sizeof screens / sizeof screens[0] == MENU_COUNT, "one handling per screen");
static_assert(screens_in_order(), "each screen's handling at its own index");

/* Waits for the controller's next cycle; on the started screen it also wakes
 * every LINK_CHECK_MS (returning 0) so the screen can follow the link. */
static uint8_t menu_wait(void) {
  if (current_menu != ROBOT_STARTED) {
    chSemWait(&bsem_menu);
    return 1;
  }
  return chSemWaitTimeout(&bsem_menu, LINK_CHECK_MS) != RDY_TIMEOUT;
}

// A handler that signalled bsem_menu makes the next wait return at once, which produces the
// redraw. input_button is cleared after the wait, when the press is already in pressed_button, so
// that the button thread does not read it again.
msg_t menu_thread(void *arg) {
  (void)arg;
  for (;;) {
    menu_signal(&bsem_button);
    while (!menu_wait()) started_link_redraw();
    input_button = 0;
    if ((uint8_t)current_menu < MENU_COUNT) screens[current_menu].handle();
  }
  return 0;
}

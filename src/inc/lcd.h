#ifndef LCD_H
#define LCD_H

#include <stdint.h>

#define LCD_ADDRESS 0x3B
#define LCD_BLANK 0x91

void lcd_init(void);
void lcd_set_position(uint8_t line, uint8_t position);
void lcd_clear_display(uint8_t line);
void lcd_putc(char c);
void lcd_puts(const char *s);
void lcd_write_uint(uint32_t number);

/* Sequences of LCD operations that must reach the display whole (place the
 * cursor, then write) are bracketed by these; nesting is allowed. */
void lcd_lock(void);
void lcd_unlock(void);

#endif

#ifndef ERROR_H
#define ERROR_H

/* Texts of failed actions are at most 56 characters; buffers hold 57 or more. */
#define ERROR_TEXT_MAX 56

void send_error_msg(const char *error_msg, char *error_buffer);

#endif

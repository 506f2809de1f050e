/* Host port part of ch.h. */
#ifndef TAVREL_CH_PORT_H
#define TAVREL_CH_PORT_H

/* The host keeps its own stacks: the working area is the thread's identity. */
#define THD_WA_SIZE(n) (n)

typedef struct {
  vtfunc_t vt_func;
  void *vt_par;
  uint32_t vt_gen;
  uint8_t vt_armed;
} VirtualTimer;

#endif

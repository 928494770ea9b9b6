/*
 * Defines one process-wide state word; from 1, rand15_next first draws 41.
 */
#include "base/rand15.h"

uint32_t g_rand15_state = 1;

/*
 * Weak definition that keeps the event log off by default.
 */
#include "ui/pending_errors.h"

__attribute__((weak)) bool log_enabled = false;

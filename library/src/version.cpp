/*
 * version: the version of the results library (see version.h).
 */
#include "version.h"

const char *ResultsVersion() { return TETHER_RESULTS_VERSION; }

// Kept for callers not yet moved to the one testing header.
#pragma once

#include "tests/support/Testing.h"

// The test programs' precompiled headers: the library set and the test framework.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Precompiled.h"

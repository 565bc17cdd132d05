#pragma once
// Headers that nearly every test program includes, parsed once into a precompiled header
// that all test programs share (see tests/CMakeLists.txt).

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/defaultini.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "meteo/meteointerpol.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

// The TOML layer in one include: reader, values, record mapping, writer.
#pragma once

#include "base/toml/error.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/record.hpp"
#include "base/toml/value.hpp"
#include "base/toml/writer.hpp"

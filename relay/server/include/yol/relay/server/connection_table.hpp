// The relay's connection places: the table every server of this project keeps (base/).
#pragma once

#include "yol/base/connection_table.hpp"

namespace yol::relay::server {

using yol::ConnectionCaps;
using yol::ConnectionTable;

}  // namespace yol::relay::server

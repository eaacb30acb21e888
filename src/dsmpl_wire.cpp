// dsmpl_wire.cpp

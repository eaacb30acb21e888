// dsmpl_dialect.cpp

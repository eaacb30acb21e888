// dsmpl_handler.cpp

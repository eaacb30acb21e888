// dsmpl_util.cpp

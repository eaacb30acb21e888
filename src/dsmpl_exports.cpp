// dsmpl_exports.cpp

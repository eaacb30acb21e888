// dsmpl_io_fake.cpp

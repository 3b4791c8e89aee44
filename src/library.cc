// Anchor of the shared library: the subsystem archives are linked in whole,
// and only functions marked QV_API are exported.

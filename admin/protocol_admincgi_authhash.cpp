// Authhash management with the directory's authhash service.
#include "admin/protocol_admincgi.h"

bool protocol_admincgi::mode_processing(timeSliceResult &)
{
    return false;
}

bool protocol_admincgi::mode_authhashPost(timeSliceResult &)
{
    return false;
}

bool protocol_admincgi::mode_register(timeSliceResult &)
{
    return false;
}

#include "UserSpacePipe.h"

namespace kiv {

std::string userSpacePipePath(UserSpacePipe pipe, const std::string& user)
{
    switch (pipe)
    {
    case UserSpacePipe::Command:
        return "/tmp/tdxCmdPipe." + user;
    case UserSpacePipe::Response:
        return "/tmp/tdxRespPipe." + user;
    case UserSpacePipe::Data:
        return "/tmp/tdxDataPipe." + user;
    }
    return std::string();
}

} // namespace kiv

// The part of the web framework that the guide's own units use: registration, the server
// controller and its events, browser sessions and their user data, forms and templates,
// requests and responses.
#pragma once

#include "platform/web/ServerController.h"
#include "platform/web/WebForm.h"
#include "platform/web/WebRequest.h"
#include "platform/web/WebSession.h"

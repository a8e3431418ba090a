// Precompiled for the test programs: the widgets' set, GoogleTest and Qt
// Test. Only a build-time cache.
#pragma once

#include "Widgets.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

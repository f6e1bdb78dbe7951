#pragma once

#include "ui/kit/Menu.h"

#include <functional>
#include <string>
#include <vector>

namespace quenova::test
{
/** One level of a menu in short: "id TEXT", "-" for a separator, "#TEXT" for a header,
    "TEXT{...}" for a submenu; " off" marks a disabled entry and " x" a ticked one. */
inline std::string describeMenu (const std::vector<MenuItem>& items)
{
    std::string text;
    for (const auto& item : items)
    {
        if (! text.empty())
            text += " | ";

        switch (item.kind)
        {
            case MenuItem::Kind::separator: text += "-"; break;
            case MenuItem::Kind::header: text += '#'; text += item.label.toStdString(); break;
            case MenuItem::Kind::submenu: text += item.label.toStdString() + "{" + describeMenu (item.children) + "}"; break;
            case MenuItem::Kind::command: text += std::to_string (item.id) + " " + item.label.toStdString(); break;
        }

        if (! item.enabled)
            text += " off";
        if (item.checked)
            text += " x";
    }
    return text;
}

/** Chooses the command `id` as a user would: opens the submenus on its way, then its row. */
inline bool chooseMenuCommand (MenuPanel& panel, int id)
{
    const std::function<bool (const std::vector<MenuItem>&)> walk = [&] (const std::vector<MenuItem>& level)
    {
        for (size_t index = 0; index < level.size(); ++index)
        {
            const auto& item = level[index];
            if (item.kind == MenuItem::Kind::command && item.id == id)
            {
                for (int row = 0; row < panel.getNumRows(); ++row)
                    if (panel.getItemForRow (row) == &item)
                    {
                        panel.activateRow (row, false);
                        return true;
                    }
                return false;
            }

            if (item.kind == MenuItem::Kind::submenu)
            {
                panel.enterSubmenu (index);
                if (walk (item.children))
                    return true;
                panel.leaveSubmenu();
            }
        }
        return false;
    };

    return walk (panel.getModel().items);
}
} // namespace quenova::test
